#include "Orvane/Orvane.Pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>
#include <unistd.h>

#include "Include/FreedMemory.h"
#include "Include/GridSamples.h"
#include "Include/Hat.adaptedHierarchy.h"
#include "Include/Hat.gridValues.h"
#include "Include/Hat.regularHierarchy.h"
#include "Include/IsoTree.h"
#include "Include/KernelRadius.h"
#include "Include/MeshComponents.h"
#include "Include/OrderedSampler.h"
#include "Include/SystemEnergy.Products.h"
#include "Include/UnsignedNormals.h"
#include "Orvane/Orvane.FaceStiffness.h"
#include "Orvane/Orvane.FarGroups.h"
#include "Orvane/Orvane.Reconstructor.h"
#include "Orvane/Orvane.SampleMedian.h"
#include "Orvane/Orvane.SurfaceNearSamples.h"
#include "Orvane/Orvane.UnitCube.h"
#include "Tarsel/LargePages.h"
#include "Tarsel/Messages.h"
#include "Tarsel/MinimalAreaTriangulation.h"
#include "Tarsel/ThreadPool.h"

using namespace Tarsel;

namespace Orvane
{
	namespace Pipeline
	{
		namespace
		{
			typedef Hat::HierarchicalRegularIndexer< 3 > RegularHierarchy;
			typedef Hat::HierarchicalAdaptedIndexer< 3 > AdaptedHierarchy;

			// Footprint of one function of the single-level hierarchy over a whole run
			// (coefficients, matrix columns, energies of all levels): measured at about
			// 700 bytes at depths 6 and 7. Used to refuse, before any work, depths whose
			// full grids the machine cannot hold.
			const double BytesPerRegularFunction = 800.;

			bool UseSingleLevel( const Options &options ){ return options.dilationRadius==(unsigned int)-1 || options.singleLevel; }

			size_t PhysicalMemory( void )
			{
				long pages = sysconf( _SC_PHYS_PAGES ) , pageSize = sysconf( _SC_PAGE_SIZE );
				return ( pages>0 && pageSize>0 ) ? (size_t)pages * (size_t)pageSize : 0;
			}

			// Rejects option values that cannot work, before the input is read.
			void CheckOptions( const Options &options )
			{
				if( !Orv::ValidScale( options.scale ) ) ARGUMENT_ERROR( "Bounding box scale must be a positive finite number: --scale " , options.scale );
				if( options.dRadius>MaxKernelRadius ) ARGUMENT_ERROR( "Only radii [0," , MaxKernelRadius , "] supported: " , options.dRadius );
				if( options.tRadius>MaxKernelRadius ) ARGUMENT_ERROR( "Kernel radius must be in range [0," , MaxKernelRadius , "]: " , options.tRadius );
				if( options.depth>AdaptedHierarchy::MaxDepth ) ARGUMENT_ERROR( "Depth exceeds the supported maximum: --depth " , options.depth , " > " , AdaptedHierarchy::MaxDepth );
				if( UseSingleLevel( options ) )
				{
					double functions = 0;
					for( unsigned int d=0 ; d<=options.depth ; d++ ) functions += std::pow( (double)( ( 1u<<d ) + 1 ) , 3. );
					double bytes = functions * BytesPerRegularFunction;
					size_t memory = PhysicalMemory();
					if( memory && bytes>(double)memory )
						ARGUMENT_ERROR( "Depth " , options.depth , " needs about " , (size_t)std::ceil( bytes/(double)( 1<<30 ) ) , " GiB with the single-level hierarchy, more than the " , memory>>30 , " GiB of this machine; use a smaller --depth or the adapted hierarchy" );
				}
			}

			// The zero level set as polygons: vertices in grid units of the extraction
			// depth. Where the inside (f < 0) reaches the faces of the unit cube, as
			// the surface that closes a wide open scan can, the mesh is closed there by
			// caps half a cell outside, when the tree was built with closed faces.
			void ExtractLevelSet( const IsoTree< 3 , 1 > &isoTree , bool closeAtFaces , StageTimer &timer , unsigned int verbose , LevelSet &levelSet )
			{
				typedef IsoTree< 3 , 1 >::Polygonizer Polygonizer;
				std::vector< const IsoTree< 3 , 1 >::Node * > nodes = isoTree.levelSetNodes();
				if( verbose ) Progress() << timer( "Level-set nodes" ) << std::endl;

				// All corner values at once, on every thread; the cells stay in the nodes' order.
				std::vector< std::array< double , 8 > > cornerValues = isoTree.levelSetValues( nodes );
				std::vector< Polygonizer::CapCell > caps;
				const int resolution = 1<<isoTree.extractDepth();
				if( closeAtFaces ) for( size_t i=0 ; i<nodes.size() ; i++ ) Polygonizer::CapCells( IsoTree< 3 , 1 >::CellOffset( nodes[i] ) , cornerValues[i].data() , resolution , 0. , caps );
				if( verbose && !caps.empty() ) Progress() << "Closed at the bounding box: " << caps.size() << " cells" << std::endl;

				Polygonizer polygonizer;
				auto cell = [&]( size_t i , Hat::Offset &offset )
				{
					if( i<nodes.size() ){ offset = IsoTree< 3 , 1 >::CellOffset( nodes[i] ) ; return (const double *)cornerValues[i].data(); }
					const Polygonizer::CapCell &cap = caps[ i-nodes.size() ];
					offset = cap.offset;
					return cap.values.data();
				};
				polygonizer.addCells( nodes.size()+caps.size() , cell , 0. , levelSet.vertices , levelSet.polygons , ThreadPool::DefaultThreadCount );
				if( verbose ) Progress() << timer( "Level-set polygons" ) << std::endl;
			}

			// A caller must be able to tell an empty result from a surface.
			void WarnEmptyLevelSet( void )
			{
				WARN( "The zero level set is empty: the output holds no surface; try another --depth, or other --sWeight and --dWeight" );
			}

			// Clamps an optional depth into [low, high] with the warnings the run reports; unset gives fallback.
			unsigned int ClampDepth( const std::optional< unsigned int > &option , unsigned int fallback , const char *lowMessage , const char *highMessage , unsigned int low , unsigned int high )
			{
				if( !option ) return fallback;
				unsigned int value = *option;
				if( value<low ){ WARN( lowMessage , value , " -> " , low ) ; value = low; }
				if( value>high ){ WARN( highMessage , value , " -> " , high ) ; value = high; }
				return value;
			}

			// The kernel depth: depth when unset, and never beyond it.
			unsigned int KernelDepth( const Options &options )
			{
				if( !options.kDepth ) return options.depth;
				if( *options.kDepth<=options.depth ) return *options.kDepth;
				// Under the run's name, where callers have always met this warning.
				Tarsel::Warn( __FILE__ , __LINE__ , "Orvane::Pipeline::Run" , "Kernel depth exceeds depth: " , *options.kDepth , " <- " , options.depth );
				return options.depth;
			}

			// Hands the solved function on the full grid of the extraction depth to the caller.
			template< typename H >
			void HandOverGrid( const Settings &settings , const Hooks &hooks , const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , const XForm< double , 4 > &unitCubeToWorld , StageTimer &runTimer )
			{
				const unsigned int e = settings.extractDepth;
				GridValues grid;
				grid.values = Hat::FullGridValues( hierarchy , levels , e );
				if( !( grid.values.minCoeff()<0 && grid.values.maxCoeff()>0 ) ) WarnEmptyLevelSet();
				for( unsigned int d=0 ; d<3 ; d++ ) grid.resolution[d] = ( 1u<<e )+1;
				grid.gridToWorld = Orv::GridToWorld( unitCubeToWorld , e );
				hooks.grid( std::move( grid ) );
				if( settings.options.verbose ) Progress() << runTimer( "Output grid" ) << std::endl;
			}

			// Drops the mesh's crumbs: pieces under CrumbArea of the largest one's
			// area and under CrumbCells finest cells across (the level set is still
			// in grid units). Chosen on the quality benchmark: noise crumbs there are
			// at most 12 cells across and 0.6 % of the surface, while pieces that are
			// parts of the shape are 7 % or more.
			void RemoveCrumbs( LevelSet &levelSet , unsigned int verbose )
			{
				static constexpr double CrumbArea = 0.01 , CrumbCells = 16;
				MeshComponents::Removed removed = MeshComponents::RemoveCrumbs( levelSet.vertices , levelSet.polygons , CrumbArea , CrumbCells );
				if( verbose && removed.components ) Progress() << "Removed crumbs: " << removed.components << " pieces, " << removed.polygons << " polygons" << std::endl;
			}

			// Hands the zero level set, in input coordinates, to the caller. The tree
			// holds every value the extraction reads: the hierarchy and the levels go
			// once it is built, before the mesh is made.
			template< typename H >
			void HandOverLevelSet( const Settings &settings , const Hooks &hooks , std::unique_ptr< const H > hierarchy , std::vector< Eigen::VectorXd > levels , const XForm< double , 4 > &unitCubeToWorld , StageTimer &runTimer )
			{
				const Options &options = settings.options;
				StageTimer timer( '.' );
				// Closing at the faces needs f's sign fixed, positive outside.
				const bool closeAtFaces = !options.noSign;
				IsoTree< 3 , 1 > isoTree( *hierarchy , levels , settings.extractDepth , IsoTree< 3 , 1 >::DefaultParallelItems , closeAtFaces ? IsoTree< 3 , 1 >::CubeFaces::Closed : IsoTree< 3 , 1 >::CubeFaces::Open );
				hierarchy.reset();
				std::vector< Eigen::VectorXd >().swap( levels );
				ReturnFreedMemory();
				if( options.verbose ) Progress() << timer( "Iso-tree" ) << std::endl;
				isoTree.dilate();
				if( options.verbose ) Progress() << timer( "Dilated" ) << std::endl;

				LevelSet levelSet;
				ExtractLevelSet( isoTree , closeAtFaces , timer , options.verbose , levelSet );
				if( !options.keepSmall ) RemoveCrumbs( levelSet , options.verbose );
				if( levelSet.polygons.empty() ) WarnEmptyLevelSet();
				XForm< double , 4 > gridToWorld = Orv::GridToWorld( unitCubeToWorld , settings.extractDepth );
				ThreadPool::ParallelFor( levelSet.vertices.size() , [&]( unsigned int , size_t i ){ levelSet.vertices[i] = gridToWorld.apply( levelSet.vertices[i] ); } );
				if( options.triangulate ) levelSet.polygons = Triangulated( levelSet.vertices , levelSet.polygons );
				hooks.levelSet( std::move( levelSet ) );
				if( options.verbose ) Progress() << runTimer( "Output mesh" ) << std::endl;
			}

			// What the reconstructor builds its energies with.
			Orv::ReconstructorParameters ReconstructorParametersFor( const Settings &settings , const Orv::ScreeningSchedule &screening )
			{
				Orv::ReconstructorParameters parameters;
				parameters.depth = settings.options.depth , parameters.minDepth = settings.minDepth;
				parameters.firstOrder = settings.options.firstOrder , parameters.dWeight = settings.options.dWeight , parameters.sWeight = screening;
				parameters.tRadius = settings.options.tRadius , parameters.verbose = settings.options.verbose;
				return parameters;
			}

			// How the reconstructor's cascade is solved.
			Orv::SolveParameters SolveParametersFor( const Settings &settings )
			{
				Orv::SolveParameters parameters;
				parameters.solveDepth = settings.solveDepth , parameters.iMult = settings.options.iMult;
				parameters.coarseIters = settings.options.coarseIters , parameters.iters = settings.options.iters , parameters.verbose = settings.options.verbose;
				parameters.iterTol = settings.options.iterTol;
				// The run solves once: the solved coarser levels need not stay through the finest solve, the peak of the run.
				parameters.releaseSolved = true;
				return parameters;
			}

			// How far the samples lie from their fitted planes: the run's typical
			// distance (the median) and each sample's own fit spread, in one unit.
			struct SampleNoise
			{
				double level = 0;
				std::vector< float > spreads;   // one per sample; empty: all at level

				// Both scaled by s.
				void scale( double s ){ level *= s ; for( float &v : spreads ) v = (float)( v * s ); }
			};

			// The solved levels in hierarchical form, the sign as the solve left it,
			// shifted so that f = 0 runs through the middle of the samples.
			// The samples' tensors are freed once they are splatted, their positions
			// and noise once the energies are built: the solve reads none of them.
			// nearPoints: some of the samples, to tell afterwards whether the surface
			// passes near them, and noiseCells, the samples' noise in finest cells.
			template< typename H >
			std::vector< Eigen::VectorXd > SolvedLevels( const Settings &settings , std::vector< Sample > samples , const H &hierarchy , SampleNoise noise , StageTimer &timer , std::vector< Point< float , 3 > > &nearPoints , double &noiseCells )
			{
				typedef ProductSystem::CascadicSystemEnergy< 3 , 1 , Hat::Indexer< 3 , H > > Energy;
				typedef Orv::Reconstructor< 3 , 1 , Energy > Reconstructor;
				const Options &options = settings.options;

				Eigen::VectorXd x0 = Reconstructor::InitialGuess( Hat::Indexer< 3 , H >( hierarchy , settings.minDepth ) , settings.minDepth );

				// Positions and tensors apart, so that the tensors, two thirds of a
				// sample, go as soon as they are splatted.
				std::vector< Point< double , 3 > > positions = LargePagedVector< Point< double , 3 > >( samples.size() );
				std::vector< Hat::SquareMatrix< double , 3 , 1 > > tensors = LargePagedVector< Hat::SquareMatrix< double , 3 , 1 > >( samples.size() );
				ThreadPool::ParallelFor( samples.size() , [&]( unsigned int , size_t i ){ positions[i] = samples[i].first , tensors[i] = samples[i].second; } );
				std::vector< Sample >().swap( samples );

				auto position = [&]( size_t i ){ return positions[i]; };
				// Both are only needed to build the energies: the reconstructor frees the
				// density tree once it is done with it, the sampler goes before the solve.
				std::unique_ptr< OrderedSampler< 3 > > sampler( new OrderedSampler< 3 >( position , positions.size() , 1u<<options.depth ) );
				std::unique_ptr< const GridSamples::Estimator< 3 > > estimator( new GridSamples::TreeEstimator< 3 , 1 , 0 >( options.dRadius , settings.kDepth , position , *sampler , options.samplesPerNode ) );
				if( options.verbose ) Progress() << timer( "Got density" ) << std::endl;

				double finestCell = 1. / (double)( 1u<<options.depth );
				noiseCells = noise.level / finestCell;
				Orv::ScreeningSchedule screening = Orv::ScreeningSchedule::ForNoise( options.sWeight , noise.level , finestCell );
				if( options.verbose>1 ) Progress() << "Screening: " << screening.base << " -> " << screening.finest << " (coarse levels " << screening.coarse << ") at noise " << noise.level / finestCell << " cells" << std::endl;

				Orv::ReconstructorParameters parameters = ReconstructorParametersFor( settings , screening );
				if( noise.spreads.size()==positions.size() )
				{
					auto sampleNoise = [&]( size_t i ){ return Orv::ScreeningSchedule::SampleNoise( noise.level , noise.spreads[i] , finestCell ); };
					parameters.partialFacesShare = Orv::FaceStiffness::PartialShare( positions.size() , sampleNoise , finestCell );
					size_t noisier = 0;
					for( size_t i=0 ; i<positions.size() ; i++ ) noisier += sampleNoise( i )!=noise.level;
					if( noisier )
					{
						parameters.screeningShare = [&noise,&options,finestCell]( size_t i , unsigned int d ){ return Orv::ScreeningSchedule::SampleShare( options.sWeight , noise.level , noise.spreads[i] , finestCell , d , options.depth ); };
						if( options.verbose>1 ) Progress() << "Screened for their own noise: " << noisier << " samples" << std::endl;
					}
				}
				else parameters.partialFacesShare = Orv::FaceStiffness::PartialShare( noise.level , finestCell );
				parameters.finerWholeFacesShare = Orv::FaceStiffness::FinerWholeShare( parameters.partialFacesShare );
				if( options.verbose>1 ) Progress() << "Face stiffness: " << options.dWeight << " on the coarsest level, " << options.dWeight * parameters.finerWholeFacesShare << " where a finer level holds the faces whole, " << options.dWeight * parameters.partialFacesShare << " where it holds part of them" << std::endl;
				auto sample = [&]( size_t i ){ return Sample( positions[i] , tensors[i] ); };
				auto splatted = [&]( void ){ std::vector< Hat::SquareMatrix< double , 3 , 1 > >().swap( tensors ) ; ReturnFreedMemory(); };
				Reconstructor reconstructor( hierarchy , position , sample , *sampler , std::move( estimator ) , parameters , splatted );
				sampler.reset();
				parameters.screeningShare = nullptr;
				const double medianShare = Orv::SampleMedian::Share( noise.level , finestCell );
				std::vector< Point< float , 3 > > medianPoints;
				if( medianShare>0 ) medianPoints = Orv::SampleMedian::Subsample( positions.size() , position );
				nearPoints = Orv::SampleMedian::Subsample( positions.size() , position , Orv::SurfaceNearSamples::MaxPoints );
				std::vector< Point< double , 3 > >().swap( positions );
				std::vector< float >().swap( noise.spreads );
				ReturnFreedMemory();
				if( options.verbose ) Progress() << timer( "Initialized" ) << std::endl;
				std::vector< Eigen::VectorXd > levels = reconstructor.solve( x0 , SolveParametersFor( settings ) );
				if( options.verbose ) Progress() << timer( "Solved" ) << std::endl;
				if( medianShare>0 )
				{
					if( std::optional< double > median = Orv::SampleMedian::Of( hierarchy , levels , medianPoints ) )
					{
						Orv::SampleMedian::Subtract( levels , medianShare * *median );
						if( options.verbose>1 ) Progress() << "Surface through the samples: f shifted by " << medianShare << " of its median over " << medianPoints.size() << " of them, " << *median << std::endl;
					}
					else if( options.verbose>1 ) Progress() << "Surface through the samples: f left as solved, of one sign at all " << medianPoints.size() << " of them" << std::endl;
				}
				return levels;
			}

			// Warns when f = 0 passes near few of the samples (see SurfaceNearSamples).
			// The probes need the finest cells around the samples, so a dilation
			// radius under two cells, or a solve short of the finest depth, skips the test.
			template< typename H >
			void WarnIfTheSurfaceMissesTheSamples( const Settings &settings , const H &hierarchy , const std::vector< Eigen::VectorXd > &levels , const std::vector< Point< float , 3 > > &points , double noiseCells )
			{
				if( settings.options.dilationRadius<2 || settings.solveDepth!=settings.options.depth ) return;
				const double reachCells = Orv::SurfaceNearSamples::ReachCells( noiseCells , settings.options.dilationRadius );
				const double share = Orv::SurfaceNearSamples::Share( hierarchy , levels , points , reachCells / (double)( 1u<<settings.options.depth ) );
				if( settings.options.verbose>1 ) Progress() << "Surface near the samples: " << share * 100. << " % of " << points.size() << " within " << reachCells << " cells" << std::endl;
				if( share<Orv::SurfaceNearSamples::LowShare )
					WARN( "The surface passes near only " , std::round( share*1000. )/10. , " % of the points: on an open, nearly flat sheet of points f may take one sign on both sides; see \"Partial scans and open sheets\" in README" );
			}

			// The body of a run once the samples are in the unit cube and the hierarchy exists.
			template< typename H >
			void Solve( const Settings &settings , Output output , const Hooks &hooks , std::vector< Sample > samples , std::unique_ptr< const H > hierarchy , const XForm< double , 4 > &unitCubeToWorld , SampleNoise noise )
			{
				StageTimer timer( '.' );
				std::vector< Point< float , 3 > > nearPoints;
				double noiseCells = 0;
				std::vector< Eigen::VectorXd > levels = SolvedLevels( settings , std::move( samples ) , *hierarchy , std::move( noise ) , timer , nearPoints , noiseCells );
				WarnIfTheSurfaceMissesTheSamples( settings , *hierarchy , levels , nearPoints , noiseCells );

				// The energy does not see the sign of f. Fix it so that f is positive far
				// from the data (the cube corners lie outside the scaled bounding box):
				// grids are then positive outside, and mesh polygons face outward.
				if( !settings.options.noSign && Hat::CubeCornerSum( *hierarchy , levels )<0 ) for( Eigen::VectorXd &level : levels ) level = -level;

				if( output==Output::Grid ) HandOverGrid( settings , hooks , *hierarchy , levels , unitCubeToWorld , timer );
				else if( output==Output::Mesh ) HandOverLevelSet( settings , hooks , std::move( hierarchy ) , std::move( levels ) , unitCubeToWorld , timer );
			}

			// The finest cell width in input units: the longest side of the bounding
			// box of the points not listed in left (ascending indices) times the box
			// scale, over 2^depth.
			double FinestCell( const std::vector< Point< double , 3 > > &positions , const Options &options , const std::vector< size_t > &left=std::vector< size_t >() )
			{
				size_t next = 0;   // the first entry of left not passed yet: keep is asked in index order
				auto keep = [&]( size_t i ){ if( next<left.size() && left[next]==i ){ next++ ; return false; } return true; };
				const double side = LongestBoxSide< double , 3 >( positions.size() , [&]( size_t i ){ return positions[i]; } , keep );
				return side * options.scale / (double)( 1u<<options.depth );
			}

			// Gives each point the n n^T of a plane fitted to its nearest neighbours.
			// More neighbours on noisy data and along scan lines (see
			// GetNoiseAdaptedNormalCovariances).
			// Points that lie alone, off any surface, are left out unless
			// options.keepOutliers: each would splat a tensor over the empty space
			// around it, where the surface then grows shells (see IsolatedPoints).
			// noise: the median distance of the points from their fitted planes, and
			// each sample's own fit spread, in input units.
			std::vector< Sample > SampleTensors( const std::vector< Point< double , 3 > > &positions , const Options &options , StageTimer &timer , SampleNoise &noise )
			{
				unsigned int usedK;
				std::vector< size_t > isolated;
				std::vector< double > spreads;
				// Parts of the input clearly noisier than the rest, and than half a
				// finest cell, get patches of their own size: fitted over the run's
				// count, a noisy part's planes tilt with its noise (a torus whose
				// noisier half has 3 cells of noise grew hundreds of handles).
				static constexpr double NoisierCells = 0.5;
				double cell = FinestCell( positions , options );
				UnsignedNormals::WidePatches wide;
				unsigned int stride , spanningK;
				auto fit = [&]( void ){ return UnsignedNormals::GetNoiseAdaptedNormalCovariances< double , 3 >( positions , options.nn , noise.level , usedK , options.keepOutliers ? nullptr : &isolated , &spreads , NoisierCells * cell , &wide , cell , &stride , &spanningK ); };
				std::vector< Matrix< double , 3 , 3 > > covariances = fit();
				// Stray points far out widened the box the fits took their cell from:
				// fit again with the cell of the points kept, whose box the surface
				// is solved in (the same points go).
				if( !isolated.empty() )
				{
					const double keptCell = FinestCell( positions , options , isolated );
					if( keptCell<cell/2 )
					{
						if( options.verbose ) Progress() << "Box without the outliers: " << cell/keptCell << " times smaller" << std::endl;
						cell = keptCell;
						std::vector< Matrix< double , 3 , 3 > >().swap( covariances );
						covariances = fit();
					}
				}
				noise.spreads.assign( spreads.begin() , spreads.end() );
				// The fits' freed arrays stay with the allocator, and the samples made
				// next would come on top of them (a noisy 1M-point input: 355 MiB at
				// its peak with this left out, 284 with it).
				ReturnFreedMemory();
				if( options.verbose && !isolated.empty() ) Progress() << "Removed outliers: " << isolated.size() << " isolated points" << std::endl;
				if( options.verbose && stride>1 ) Progress() << "Dense for the noise: fitted over one point in " << stride << std::endl;
				if( options.verbose && spanningK!=options.nn ) Progress() << "Neighbors across scan lines: " << spanningK << std::endl;
				if( options.verbose && usedK!=spanningK ) Progress() << "Neighbors for the noise: " << usedK << std::endl;
				if( options.verbose && wide.middle )
				{
					Progress() << "Wider patches where the surface is flat: " << wide.middlePoints << " points over " << wide.middle << " neighbors";
					if( wide.neighbors ) Progress() << ", " << wide.points << " over " << wide.neighbors;
					Progress() << std::endl;
				}
				std::vector< Sample > samples = LargePagedVector< Sample >( covariances.size() );
				// Point i, unless isolated, is kept as sample i less the isolated points before it.
				ThreadPool::ParallelFor( positions.size() , [&]( unsigned int , size_t i )
				{
					std::vector< size_t >::const_iterator before = std::lower_bound( isolated.begin() , isolated.end() , i );
					if( before!=isolated.end() && *before==i ) return;
					const size_t s = i - (size_t)( before - isolated.begin() );
					Sample &sample = samples[s];
					sample.first = positions[i];
					for( unsigned int j=0 ; j<3 ; j++ ) for( unsigned int k=0 ; k<=j ; k++ )
						sample.second( j , k ) = ( covariances[s]( k , j ) + covariances[s]( j , k ) ) / 2;
				} );
				if( options.verbose ) Progress() << timer( "Got normals" ) << std::endl;
				return samples;
			}

			// Moves the samples into the unit cube, builds the hierarchy and solves.
			// noise: how far the samples lie from their fitted planes, in input units.
			void Solve( const Settings &settings , Output output , const Hooks &hooks , std::vector< Sample > samples , SampleNoise noise )
			{
				const Options &options = settings.options;
				std::unique_ptr< StageTimer > timer( new StageTimer( ' ' ) );
				XForm< double , 4 > toUnitCube = Orv::ToUnitCube( [&]( size_t i ){ return samples[i].first; } , samples.size() , options.scale );
				// The tensors stay the unit n n^T of the fitted planes. Scaling them with the
				// transform would weigh the data term against the screening and the face
				// stiffness by the input's unit, and the same shape in millimetres and in
				// metres would give different surfaces.
				ThreadPool::ParallelFor( samples.size() , [&]( unsigned int , size_t i ){ samples[i].first = toUnitCube.apply( samples[i].first ); } );
				noise.scale( std::cbrt( toUnitCube.determinant() ) );
				XForm< double , 4 > unitCubeToWorld;
				if( !toUnitCube.inverse( unitCubeToWorld ) ) WarnPlain( "[WARNING] Failed to invert matrix" );

				// The timer ends with the indexer, so that the run's later lines nest as its own.
				auto indexerBuilt = [&]( void )
				{
					if( options.verbose && options.verbose!=(unsigned int)-1 ) Progress() << (*timer)( "Indexer" ) << std::endl;
					timer.reset();
				};
				if( settings.singleLevel )
				{
					std::unique_ptr< const RegularHierarchy > hierarchy( new RegularHierarchy( options.depth ) );
					indexerBuilt();
					Solve( settings , output , hooks , std::move( samples ) , std::move( hierarchy ) , unitCubeToWorld , std::move( noise ) );
				}
				else
				{
					std::unique_ptr< const AdaptedHierarchy > hierarchy( new AdaptedHierarchy( samples.size() , [&]( size_t i ){ return samples[i].first; } , options.dilationRadius , options.depth ) );
					indexerBuilt();
					Solve( settings , output , hooks , std::move( samples ) , std::move( hierarchy ) , unitCubeToWorld , std::move( noise ) );
				}
			}
		}

		Settings Settle( const Options &options )
		{
			Settings settings;
			settings.options = options;
			settings.kDepth = KernelDepth( options );
			settings.singleLevel = UseSingleLevel( options );
			CheckOptions( options );
			settings.minDepth = std::min( options.minDepth , options.depth );
			settings.solveDepth = ClampDepth( options.solveDepth , options.depth , "Solve depth less than min depth: " , "Solve depth greater than depth: " , settings.minDepth , options.depth );
			settings.extractDepth = ClampDepth( options.extractDepth , settings.solveDepth , "Extraction depth less than min depth: " , "Extraction depth greater than depth: " , settings.minDepth , options.depth );
			return settings;
		}

		std::vector< std::vector< unsigned int > > Triangulated( const std::vector< Point< double , 3 > > &vertices , const std::vector< std::vector< unsigned int > > &polygons )
		{
			std::vector< std::vector< unsigned int > > triangles;
			triangles.reserve( polygons.size()*2 );
			std::vector< std::array< unsigned int , 3 > > local;
			std::vector< Point< double , 3 > > corners;
			for( const std::vector< unsigned int > &polygon : polygons )
			{
				corners.resize( polygon.size() );
				for( size_t i=0 ; i<polygon.size() ; i++ ) corners[i] = vertices[ polygon[i] ];
				MinimalAreaTriangulation::GetTriangulation( corners , local );
				for( const std::array< unsigned int , 3 > &t : local ) triangles.push_back( { polygon[ t[0] ] , polygon[ t[1] ] , polygon[ t[2] ] } );
			}
			return triangles;
		}

		// Takes out of positions the small groups of points far beyond all the
		// others (see FarGroups), and says how many went.
		void LeaveOutFarGroups( std::vector< Point< double , 3 > > &positions )
		{
			std::vector< size_t > far = Orv::FarGroups::Of( positions.size() , [&]( size_t i ){ return positions[i]; } );
			if( far.empty() ) return;
			size_t kept = 0;
			for( size_t i=0 , f=0 ; i<positions.size() ; i++ )
			{
				if( f<far.size() && far[f]==i ){ f++ ; continue; }
				positions[ kept++ ] = positions[i];
			}
			positions.resize( kept );
			WARN( "Left out " , far.size() , " points far from the other " , kept , " (beyond a gap over " , Orv::FarGroups::GapRatio , " times their size); --keepOutliers keeps them" );
		}

		void Run( const Settings &settings , Output output , const Hooks &hooks )
		{
			const Options &options = settings.options;
			std::vector< Sample > samples;
			SampleNoise noise;
			{
				StageTimer timer( '.' );
				{
					StageTimer inner( '.' );
					std::vector< Point< double , 3 > > positions = hooks.readPoints();
					if( options.verbose ) Progress() << inner( "Read " + std::to_string( positions.size() ) + " points" ) << std::endl;
					if( !options.keepOutliers ) LeaveOutFarGroups( positions );
					samples = SampleTensors( positions , options , inner , noise );
				}
				if( options.verbose ) Progress() << timer( "Read samples" ) << std::endl;
			}
			Solve( settings , output , hooks , std::move( samples ) , std::move( noise ) );
		}
	}
}
